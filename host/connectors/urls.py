"""URLs of the service under /integration/; views are added here."""

from django.urls import path

from connectors import rest, views

urlpatterns = [
    path("configuration/", views.ConfigurationListView.as_view()),
    path("configuration/<str:pk>/", views.ConfigurationDetailView.as_view()),
    path("connectors/", rest.ConnectorListView.as_view()),
    path("connectors/healthcheck/<str:name>/<str:version>/", rest.ConnectorHealthCheckView.as_view()),
    path("connectors/<str:name>/<str:version>/", rest.ConnectorDetailView.as_view()),
    path("import-connector/<str:name>/", rest.ImportConnectorView.as_view()),
    path("execute/", rest.ExecuteView.as_view()),
]
